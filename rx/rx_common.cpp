// rx_common: (not yet written)
