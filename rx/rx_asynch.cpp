// rx_asynch: (not yet written)
