# Writes the core digest source from the SHA-256 of the file CORE into OUT.
file(SHA256 "${CORE}" DIGEST)
configure_file("${CMAKE_CURRENT_LIST_DIR}/core_digest.cpp.in" "${OUT}.tmp" @ONLY)
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
