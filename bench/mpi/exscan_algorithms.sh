# Open MPI's settings for an exclusive-scan algorithm, as mpirun passes them
# to the ranks: fixed (Open MPI's own choice), linear or recursive_doubling.
# Sourced by the exchange scripts.
exscan_settings() {
  case $1 in
    fixed) echo "--mca coll_tuned_use_dynamic_rules 0" ;;
    linear) echo "--mca coll_tuned_use_dynamic_rules 1 --mca coll_tuned_exscan_algorithm 1" ;;
    recursive_doubling)
      echo "--mca coll_tuned_use_dynamic_rules 1 --mca coll_tuned_exscan_algorithm 2" ;;
  esac
}
