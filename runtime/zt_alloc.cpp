// zt_alloc: (not yet written)
