# Writes the SHA-256 of the agent file AGENT into AGENT.sha256 (64 hexadecimal
# digits and a newline), mode 0644.
file(SHA256 "${AGENT}" digest)
file(WRITE "${AGENT}.sha256" "${digest}\n")
file(CHMOD "${AGENT}.sha256" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
