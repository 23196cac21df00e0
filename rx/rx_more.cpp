// rx_more: (not yet written)
