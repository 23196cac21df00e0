// export: (not yet written)
