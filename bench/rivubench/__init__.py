"""The benchmarks that bench/run runs: the shared parts (command line, media,
service, report) and one module per benchmark, each with its NAME, a SUMMARY
for the help, its FULL and QUICK settings and measure(ctx), which gives the
rows and sections of the report and the figures they were made from."""
