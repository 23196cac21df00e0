// rx_alloc: (not yet written)
