// Filled in by its dialog's work.
