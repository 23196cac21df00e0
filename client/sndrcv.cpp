// sndrcv: (not yet written)
