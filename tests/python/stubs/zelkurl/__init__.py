"""A small stand-in for the host's `zelkurl` package, for adapter tests only."""
