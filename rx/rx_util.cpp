// rx_util: (not yet written)
