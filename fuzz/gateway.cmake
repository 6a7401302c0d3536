# Fuzz targets of the gateway's header and parameter readers (zuv/).
zuv_fuzz_target(NAME digest_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/digest.cc
                DEPS zuv_digest CORPUS corpus/digest)
zuv_fuzz_target(NAME pn_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pn.cc
                DEPS zuv_pn CORPUS corpus/pn)
