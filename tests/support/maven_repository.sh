# Sourced by the Maven tests: a local Maven repository of the caller's own
# that shares every download with the machine's cache but keeps
# org/quendrix to itself, so that two build folders that install their own
# jar at once never overwrite each other's.
#   own_maven_repository SHARED OWN   makes OWN: each group of SHARED linked
#                                     in, org/quendrix a folder of OWN's
#   share_downloads SHARED OWN        moves into SHARED what OWN downloaded
#                                     into a group that SHARED lacked
own_maven_repository() {
  local shared=$1 own=$2 entry
  rm -rf "$own"
  mkdir -p "$shared/org" "$own/org/quendrix"
  for entry in "$shared"/* "$shared"/org/*; do
    [ -e "$entry" ] || continue
    case ${entry#"$shared"/} in
      org | org/quendrix) ;;
      *) ln -s "$entry" "$own/${entry#"$shared"/}" ;;
    esac
  done
}

share_downloads() {
  local shared=$1 own=$2 entry
  for entry in "$own"/* "$own"/org/*; do
    [ -d "$entry" ] && [ ! -L "$entry" ] || continue
    case ${entry#"$own"/} in
      org | org/quendrix) ;;
      # One rename each; a group that the other build folder gave first stays its.
      *) [ -e "$shared/${entry#"$own"/}" ] || mv -n "$entry" "$shared/${entry#"$own"/}" 2>/dev/null || true ;;
    esac
  done
}
