// callinfo: (not yet written)
