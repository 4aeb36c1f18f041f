"""Native machinery for tables and runs kept on local or cloud storage."""
