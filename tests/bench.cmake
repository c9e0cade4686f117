# SPDX-License-Identifier: MIT
# Included by bench/CMakeLists.txt, where the benchmarks are defined.
# The benchmarks build and run on a tiny size. Their figures are never judged
# here: a benchmark that runs to its end with its outputs verified passes.
# Each timed benchmark makes its own private network namespace (transfer,
# concurrency) or its own simulated hosts (discovery), so none is registered
# with NETNS; the discovery benchmark reports 77 (skipped) without root.
# The checksum benchmark is built only where Google Benchmark is found.
if(TARGET xxh64_bench)
  add_test(NAME bench_xxh64_runs COMMAND xxh64_bench --benchmark_min_time=0.001)
  set_tests_properties(bench_xxh64_runs PROPERTIES TIMEOUT 120 LABELS bench)
endif()
if(TARGET transfer_bench)
  add_test(NAME bench_transfer_runs
           COMMAND transfer_bench --size 300k --runs 1
                   --methods "zarn,raw,socat,stream,stream+smart,zarn>stream,stream>zarn,zarn+tls,socat+tls")
  add_test(NAME bench_concurrency_runs COMMAND concurrency_bench --size 256k --senders 3 --runs 1)
  add_test(NAME bench_discovery_runs COMMAND discovery_bench --tries 2)
  add_test(NAME bench_smallfile_runs COMMAND smallfile_bench --files 5 --runs 1 --secure)
  # They make network namespaces of their own (label netns); the timed ones
  # are skipped where unshare is refused.
  set_tests_properties(bench_transfer_runs bench_concurrency_runs bench_smallfile_runs
                       bench_discovery_runs PROPERTIES TIMEOUT 120 LABELS "bench;netns")
  set_tests_properties(bench_discovery_runs PROPERTIES SKIP_RETURN_CODE 77)
  set_tests_properties(bench_transfer_runs bench_concurrency_runs bench_smallfile_runs
                       PROPERTIES SKIP_REGULAR_EXPRESSION "unshare: (unshare|write) failed")
endif()
# The batch benchmark's script, on a tiny batch, with the program built here
# (it needs socat for its baseline, and makes its own network namespace).
find_program(ZARN_SOCAT socat)
if(TARGET zarn_cli AND ZARN_SOCAT)
  add_test(NAME bench_batch_runs COMMAND bash ${PROJECT_SOURCE_DIR}/bench/batch_bench.sh $<TARGET_FILE:zarn_cli> --quick)
  set_tests_properties(bench_batch_runs PROPERTIES TIMEOUT 120 LABELS "bench;netns"
                       SKIP_REGULAR_EXPRESSION "unshare: (unshare|write) failed")
endif()
