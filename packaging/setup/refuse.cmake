# The package target when there is nothing to package: fails with the reason found at
# configure time (cmake -DREASON=... -P refuse.cmake).
message(FATAL_ERROR "${REASON}")
