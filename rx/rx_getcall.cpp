// rx_getcall: (not yet written)
