// calltmo: (not yet written)
