// serverloop: (not yet written)
