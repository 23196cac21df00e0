// import: (not yet written)
