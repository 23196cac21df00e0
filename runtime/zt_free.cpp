// zt_free: (not yet written)
