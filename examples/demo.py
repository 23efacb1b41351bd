"""drovik demo: shows the module and what it offers so far."""
import drovik


def main() -> None:
    print(f"drovik {drovik.__version__}: {drovik.__doc__}")
    print(f"{len(drovik.__all__)} public names")
    print("provider API-key variables:")
    for provider, var in drovik.PROVIDER_ENV_VARS:
        print(f"  {provider:<11} {var}")


if __name__ == "__main__":
    main()
