// now: (not yet written)
