// rx: (not yet written)
