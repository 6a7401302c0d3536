# Parsing and writing SIP messages (lumek/sip).
add_executable(sip_bench ${exclude} ${CMAKE_CURRENT_SOURCE_DIR}/sip_bench.cc)
target_link_libraries(sip_bench PRIVATE lumek_sip benchmark::benchmark_main)
