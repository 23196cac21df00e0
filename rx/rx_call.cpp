// rx_call: (not yet written)
