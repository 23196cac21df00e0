// timeout: (not yet written)
