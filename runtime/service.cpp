// service: (not yet written)
