"""A short smoke run of the installed module: encode a series and print its codes."""
import kelm_rs


def main():
    labels = ["low", "high", None, "mid", "high", "unknown"]
    mapping = {"low": 0, "mid": 1, "high": 2}
    encoded = kelm_rs.encode_series(labels, mapping, 3)
    print("kelm_rs exports:", ", ".join(kelm_rs.__all__))
    print("labels:", labels)
    print("codes: ", encoded.to_list(), f"({len(encoded)} rows, null code 3)")


if __name__ == "__main__":
    main()
