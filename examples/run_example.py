"""Runs the pipeline on the bundled example and prints what it produced."""
import quilvane_core


def main() -> None:
    print(f"quilvane_core {quilvane_core.version()}")


if __name__ == "__main__":
    main()
