# FTP download and upload of 1 GiB through pyftpdlib and through vsftpd on loopback, against curl.
add_executable(bench_ftp ${CMAKE_CURRENT_LIST_DIR}/FtpBench.cpp ${PROJECT_SOURCE_DIR}/tests/support/PyFtpServer.cpp
                         ${PROJECT_SOURCE_DIR}/tests/support/VsftpdServer.cpp
                         ${PROJECT_SOURCE_DIR}/tests/support/FtpdServer.cpp)
target_include_directories(bench_ftp PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_ftp PRIVATE korvo_ftp)
