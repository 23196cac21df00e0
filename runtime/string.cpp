// string: (not yet written)
