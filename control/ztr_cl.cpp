// ztr_cl: (not yet written)
