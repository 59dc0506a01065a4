# The limit is measured at its best: On-Demand inlines its kernel, so this
# file is compiled for the CPU it runs on.
target_compile_options(bench_listing_decode PRIVATE -march=native)
