// ztr_client: (not yet written)
