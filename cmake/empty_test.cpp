// Stands in for a test executable whose sources are not there yet.
