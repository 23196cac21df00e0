// ztr_support: (not yet written)
