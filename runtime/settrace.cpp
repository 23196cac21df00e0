// settrace: (not yet written)
