import unittest

import temperature


class TemperatureTest(unittest.TestCase):
    def test_celsius_to_fahrenheit(self):
        self.assertEqual(temperature.celsius_to_fahrenheit(100), 212)
        self.assertEqual(temperature.celsius_to_fahrenheit(-40), -40)

    def test_fahrenheit_to_celsius(self):
        self.assertEqual(temperature.fahrenheit_to_celsius(212), 100)
        self.assertEqual(temperature.fahrenheit_to_celsius(-40), -40)
        self.assertAlmostEqual(temperature.fahrenheit_to_celsius(0), -17.7778, places=4)


if __name__ == "__main__":
    unittest.main()
