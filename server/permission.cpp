// permission: (not yet written)
