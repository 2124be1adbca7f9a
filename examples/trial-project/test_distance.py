import unittest

import distance


class DistanceTest(unittest.TestCase):
    def test_marathon(self):
        self.assertAlmostEqual(distance.miles_to_km(26.2188), 42.195, places=3)
        self.assertAlmostEqual(distance.km_to_miles(42.195), 26.2188, places=4)

    def test_round_trip(self):
        self.assertAlmostEqual(distance.km_to_miles(distance.miles_to_km(3)), 3)


if __name__ == "__main__":
    unittest.main()
