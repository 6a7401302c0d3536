# Fuzz targets of the SIP message parsers (lumek/sip).
zuv_fuzz_target(NAME sip_datagram_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sip_datagram.cc
                DEPS lumek_sip CORPUS corpus/sip_datagram)
zuv_fuzz_target(NAME sip_stream_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sip_stream.cc
                DEPS lumek_sip CORPUS corpus/sip_stream)
