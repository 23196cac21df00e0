// ztr_sr: (not yet written)
