// ztcall: (not yet written)
