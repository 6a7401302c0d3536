# Fuzz targets of the gateway's readers of outside input (zuv/).
zuv_fuzz_target(NAME digest_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/digest.cc
                DEPS zuv_digest CORPUS corpus/digest)
zuv_fuzz_target(NAME pn_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pn.cc
                DEPS zuv_pn CORPUS corpus/pn)
zuv_fuzz_target(NAME bearer_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bearer.cc
                DEPS zuv_bearer CORPUS corpus/bearer)
zuv_fuzz_target(NAME snapshot_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/snapshot.cc
                DEPS zuv_snapshot CORPUS corpus/snapshot)
zuv_fuzz_target(NAME sipcore_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sipcore.cc
                DEPS zuv_sipcore CORPUS corpus/sipcore)
zuv_fuzz_target(NAME flag_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flag.cc
                DEPS base_flag CORPUS corpus/flag)
zuv_fuzz_target(NAME dotenv_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dotenv.cc
                DEPS zuv_dotenv CORPUS corpus/dotenv)
zuv_fuzz_target(NAME yaml_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/yaml.cc
                DEPS base_yaml CORPUS corpus/yaml)
