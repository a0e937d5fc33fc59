"""Shows what the installed korvex holds: its packages and their public names."""
import korvex
import korvex.shared


def main() -> None:
    print(f"korvex from {korvex.__file__}")
    for name in ["korvex.shared"]:
        module = __import__(name, fromlist=["__all__"])
        print(f"\n{name}: {len(module.__all__)} public names")
        for public in module.__all__:
            print(f"  {public}")


if __name__ == "__main__":
    main()
