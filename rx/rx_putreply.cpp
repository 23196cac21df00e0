// rx_putreply: (not yet written)
