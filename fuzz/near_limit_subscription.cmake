# Writes a valid subscription of exactly 8 MiB whose block-style rewrite grows past that limit (a
# long plain scalar and a flow list of 150,000 items, each two bytes longer in block style), too
# large to keep in the corpus, and replays it through the subscription fuzz target.
#   cmake -DFUZZER=<replaying fuzz target> -DSEED=<small complete subscription> -DOUT=<folder> -P
file(READ "${SEED}" seed)
set(limit 8388608)
string(REPEAT "b," 149999 items)
set(list "x-list: [${items}b]\n")
set(padKey "x-pad: ")
string(LENGTH "${seed}" seedLength)
string(LENGTH "${list}" listLength)
string(LENGTH "${padKey}" keyLength)
math(EXPR padLength "${limit} - ${seedLength} - ${listLength} - ${keyLength} - 1")
string(REPEAT "a" ${padLength} pad)
file(MAKE_DIRECTORY "${OUT}")
file(WRITE "${OUT}/near_limit.yaml" "${seed}${padKey}${pad}\n${list}")
file(SIZE "${OUT}/near_limit.yaml" size)
if(NOT size EQUAL limit)
  message(FATAL_ERROR "near_limit.yaml has ${size} bytes, not ${limit}")
endif()
execute_process(COMMAND "${FUZZER}" "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed on a subscription of ${limit} bytes: ${rc}")
endif()
