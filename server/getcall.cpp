// getcall: (not yet written)
