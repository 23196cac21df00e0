// rx_unrel: (not yet written)
