// ztr_server: (not yet written)
