// rx_fork: (not yet written)
