// trace: (not yet written)
