# Turns one scdoc source into a compressed man page, the version filled in:
#   cmake -DSCDOC=... -DGZIP=... -DVERSION=... -DIN=x.1.scd -DOUT=x.1.gz -P man.cmake
# gzip -n leaves out the name and time, so that the same source gives the same page.
set(PROJECT_VERSION ${VERSION})
configure_file(${IN} ${OUT}.scd @ONLY)
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUT}.scd OUTPUT_FILE ${OUT}.roff
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
execute_process(COMMAND ${GZIP} -9n -c ${OUT}.roff OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUT}.roff")
endif()
file(REMOVE ${OUT}.scd ${OUT}.roff)
