// swaps: (not yet written)
